// Language names that the ISO code table does not carry: each language's name for itself,
// and the names of common book languages as Polish, German, French, Spanish, Italian,
// Portuguese, Dutch, Russian and Japanese catalogues write them.
#include "metadata/utils/language_names.hpp"

namespace folioark::metadata::utils {

// By ISO 639-3 identifier. Languages without a two-letter code matter only where they
// come first in table order with a name that a two-letter language shares.
const std::vector<NativeName>& native_language_names() {
    static const std::vector<NativeName> names = {
        {"aar", "Qafar"},  // aa
        {"abk", "аҧсуа бызшәа ‎(Aṗsua byzšwa), аҧсшәа ‎(Aṗsšwa)"},  // ab
        {"afr", "Afrikaans"},  // af
        {"aka", "Akan"},  // ak
        {"als", "Shqip"},  // no two-letter code
        {"amh", "አማርኛ"},  // am
        {"ara", "العربية"},  // ar
        {"arg", "Aragonés"},  // an
        {"asm", "অসমীয়া"},  // as
        {"ava", "авар мацӏ ‎(Awar mac̣), магӏарул мацӏ ‎(Maʿarul mac̣)"},  // av
        {"aze", "azərbaycan"},  // az
        {"bak", "башҡорт теле ‎(Başķort tele), башҡортса ‎(Başķortsa)"},  // ba
        {"bam", "bamanakan"},  // bm
        {"bel", "беларуская"},  // be
        {"ben", "বাংলা"},  // bn
        {"bis", "Bislama"},  // bi
        {"bod", "བོད་སྐད་"},  // bo
        {"bos", "bosanski"},  // bs
        {"bre", "brezhoneg"},  // br
        {"bul", "български"},  // bg
        {"cat", "català"},  // ca
        {"ces", "čeština"},  // cs
        {"cha", "Chamorru"},  // ch
        {"che", "нохчийн"},  // ce
        {"chu", "церковнослове́нскїй"},  // cu
        {"chv", "Чӑвашла"},  // cv
        {"cor", "kernewek"},  // kw
        {"cos", "Corsu"},  // co
        {"cym", "Cymraeg"},  // cy
        {"dan", "dansk"},  // da
        {"deu", "Deutsch"},  // de
        {"div", "ދިވެހިބަސް"},  // dv
        {"dzo", "རྫོང་ཁ"},  // dz
        {"ell", "Ελληνικά"},  // el
        {"eng", "English"},  // en
        {"epo", "esperanto"},  // eo
        {"est", "eesti"},  // et
        {"eus", "euskara"},  // eu
        {"ewe", "Eʋegbe"},  // ee
        {"fao", "føroyskt"},  // fo
        {"fas", "فارسی"},  // fa
        {"fin", "suomi"},  // fi
        {"fra", "français"},  // fr
        {"fry", "Frysk"},  // fy
        {"ful", "Pulaar"},  // ff
        {"gla", "Gàidhlig"},  // gd
        {"gle", "Gaeilge"},  // ga
        {"glg", "galego"},  // gl
        {"glv", "Gaelg"},  // gv
        {"guj", "ગુજરાતી"},  // gu
        {"hat", "Ayisyen, Kreyòl"},  // ht
        {"hau", "Hausa"},  // ha
        {"heb", "עברית"},  // he
        {"hin", "हिन्दी"},  // hi
        {"hrv", "hrvatski"},  // hr
        {"hun", "magyar"},  // hu
        {"hye", "հայերեն"},  // hy
        {"ibo", "Igbo"},  // ig
        {"iii", "ꆈꌠꉙ"},  // ii
        {"iku", "ᐃᓄᒃᑎᑐᑦ"},  // iu
        {"ina", "interlingua"},  // ia
        {"ind", "Indonesia"},  // id
        {"isl", "íslenska"},  // is
        {"ita", "italiano"},  // it
        {"jav", "Basa Jawa"},  // jv
        {"jpn", "日本語"},  // ja
        {"kal", "kalaallisut"},  // kl
        {"kan", "ಕನ್ನಡ"},  // kn
        {"kas", "کٲشُر"},  // ks
        {"kat", "ქართული"},  // ka
        {"kaz", "қазақ тілі"},  // kk
        {"khm", "ខ្មែរ"},  // km
        {"kik", "Gikuyu"},  // ki
        {"kin", "Kinyarwanda"},  // rw
        {"kir", "кыргызча"},  // ky
        {"kor", "한국어"},  // ko
        {"kua", "Oshikwanyama"},  // kj
        {"kur", "kurdî"},  // ku
        {"lao", "ລາວ"},  // lo
        {"lav", "latviešu"},  // lv
        {"lim", "Limbourgeois, Limburgs"},  // li
        {"lin", "lingála"},  // ln
        {"lit", "lietuvių"},  // lt
        {"ltz", "Lëtzebuergesch"},  // lb
        {"lua", "Tshiluba"},  // no two-letter code
        {"lub", "Tshiluba"},  // lu
        {"lug", "Luganda"},  // lg
        {"mal", "മലയാളം"},  // ml
        {"mar", "मराठी"},  // mr
        {"mkd", "македонски"},  // mk
        {"mlg", "Malagasy"},  // mg
        {"mlt", "Malti"},  // mt
        {"mon", "монгол"},  // mn
        {"mri", "te reo Maori"},  // mi
        {"msa", "Melayu"},  // ms
        {"mya", "မြန်မာ"},  // my
        {"nav", "Diné"},  // nv
        {"nbl", "isiNdebele"},  // nr
        {"nde", "isiNdebele"},  // nd
        {"nep", "नेपाली"},  // ne
        {"nld", "Nederlands"},  // nl
        {"nno", "nynorsk"},  // nn
        {"nob", "norsk bokmål"},  // nb
        {"nor", "Norsk"},  // no
        {"nya", "Chichewa, chiCheŵa ‎(Chichewa), chiNyanja"},  // ny
        {"oci", "occitan"},  // oc
        {"ori", "ଓଡ଼ିଆ"},  // or
        {"orm", "Oromoo"},  // om
        {"oss", "ирон"},  // os
        {"pan", "ਪੰਜਾਬੀ"},  // pa
        {"pol", "polski"},  // pl
        {"por", "português"},  // pt
        {"pus", "پښتو"},  // ps
        {"que", "Runasimi"},  // qu
        {"roh", "rumantsch"},  // rm
        {"ron", "română"},  // ro
        {"run", "Ikirundi"},  // rn
        {"rus", "русский"},  // ru
        {"sag", "Sängö"},  // sg
        {"san", "संस्कृत भाषा"},  // sa
        {"sin", "සිංහල"},  // si
        {"slk", "slovenčina"},  // sk
        {"slv", "slovenščina"},  // sl
        {"sme", "davvisámegiella"},  // se
        {"smo", "Gagana Samoa"},  // sm
        {"sna", "chiShona"},  // sn
        {"snd", "سنڌي"},  // sd
        {"som", "Soomaali"},  // so
        {"sot", "Sesotho"},  // st
        {"spa", "español"},  // es
        {"sqi", "shqip"},  // sq
        {"srp", "српски"},  // sr
        {"ssw", "siSwati"},  // ss
        {"sun", "Sunda"},  // su
        {"swa", "Kiswahili"},  // sw
        {"swe", "svenska"},  // sv
        {"tah", "Reo Tahiti"},  // ty
        {"tam", "தமிழ்"},  // ta
        {"tat", "татар"},  // tt
        {"tel", "తెలుగు"},  // te
        {"tgk", "тоҷикӣ"},  // tg
        {"tgl", "Tagalog"},  // tl
        {"tha", "ไทย"},  // th
        {"tir", "ትግርኛ"},  // ti
        {"ton", "lea fakatonga"},  // to
        {"tsn", "Setswana"},  // tn
        {"tso", "Xitsonga"},  // ts
        {"tuk", "Türkmen dili"},  // tk
        {"tur", "Türkçe"},  // tr
        {"uig", "ئۇيغۇرچە"},  // ug
        {"ukr", "українська"},  // uk
        {"urd", "اردو"},  // ur
        {"uzb", "o‘zbek"},  // uz
        {"ven", "Tshivenḓa"},  // ve
        {"vie", "Tiếng Việt"},  // vi
        {"vol", "Volapük"},  // vo
        {"wol", "Wolof"},  // wo
        {"xho", "isiXhosa"},  // xh
        {"yid", "ייִדיש"},  // yi
        {"yor", "Èdè Yorùbá"},  // yo
        {"zho", "中文"},  // zh
        {"zul", "isiZulu"},  // zu
    };
    return names;
}

const std::vector<ForeignName>& foreign_language_names() {
    static const std::vector<ForeignName> names = {
        {"czeski", "cs"},
        {"duński", "da"},
        {"duits", "de"},
        {"alemán", "de"},
        {"tedesco", "de"},
        {"alemão", "de"},
        {"allemand", "de"},
        {"niemiecki", "de"},
        {"ドイツ語", "de"},
        {"немецкий", "de"},
        {"engels", "en"},
        {"英語", "en"},
        {"anglais", "en"},
        {"inglés", "en"},
        {"inglese", "en"},
        {"inglês", "en"},
        {"englisch", "en"},
        {"angielski", "en"},
        {"английский", "en"},
        {"spaans", "es"},
        {"spanisch", "es"},
        {"espagnol", "es"},
        {"spagnolo", "es"},
        {"espanhol", "es"},
        {"hiszpański", "es"},
        {"スペイン語", "es"},
        {"испанский", "es"},
        {"frans", "fr"},
        {"francés", "fr"},
        {"francese", "fr"},
        {"francês", "fr"},
        {"francuski", "fr"},
        {"französisch", "fr"},
        {"フランス語", "fr"},
        {"французский", "fr"},
        {"włoski", "it"},
        {"italien", "it"},
        {"italiano", "it"},
        {"italiaans", "it"},
        {"italienisch", "it"},
        {"イタリア語", "it"},
        {"итальянский", "it"},
        {"japans", "ja"},
        {"japonais", "ja"},
        {"japonés", "ja"},
        {"japonês", "ja"},
        {"japoński", "ja"},
        {"japanisch", "ja"},
        {"giapponese", "ja"},
        {"日本語", "ja"},
        {"японский", "ja"},
        {"koreański", "ko"},
        {"olandese", "nl"},
        {"holandés", "nl"},
        {"holandês", "nl"},
        {"holenderski", "nl"},
        {"neerlandés", "nl"},
        {"niderlandzki", "nl"},
        {"néerlandais", "nl"},
        {"niederländisch", "nl"},
        {"オランダ語", "nl"},
        {"голландский", "nl"},
        {"нидерландский", "nl"},
        {"norweski", "no"},
        {"pools", "pl"},
        {"polaco", "pl"},
        {"polacco", "pl"},
        {"polnisch", "pl"},
        {"polonais", "pl"},
        {"polonês", "pl"},
        {"польский", "pl"},
        {"ポーランド語", "pl"},
        {"portugais", "pt"},
        {"portugees", "pt"},
        {"portugués", "pt"},
        {"portoghese", "pt"},
        {"portugalski", "pt"},
        {"portugiesisch", "pt"},
        {"ポルトガル語", "pt"},
        {"португальский", "pt"},
        {"ruso", "ru"},
        {"russe", "ru"},
        {"russo", "ru"},
        {"rosyjski", "ru"},
        {"russisch", "ru"},
        {"ロシア語", "ru"},
        {"szwedzki", "sv"},
        {"ukraiński", "uk"},
        {"chino", "zh"},
        {"cinese", "zh"},
        {"chinois", "zh"},
        {"chinês", "zh"},
        {"chinees", "zh"},
        {"chiński", "zh"},
        {"chinesisch", "zh"},
        {"中国語", "zh"},
        {"китайский", "zh"},
    };
    return names;
}

}  // namespace folioark::metadata::utils
